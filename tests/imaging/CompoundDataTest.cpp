/*
 * Checks named member lookup, deep equality and creation by type id for the reference-counted data
 * objects. Each of the three areas is driven by a table of cases, and a parameterized test runs
 * once per row, with a few plain tests for exact messages and odd inputs. Lookups are tried on the
 * mutable and the const overload from the same table, so a row states the mutable result and the
 * const test derives its own from it. The exception texts are compared literally, so a change of
 * wording in the library shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImagingLibrary.h"

using namespace WZCore;

namespace {

// What the map holds under "x" before the lookup.
enum class Stored { Nothing, Int, Float, Null };
// What the lookup of "x" as IntData must give.
enum class Outcome { Found, Null, Created, ThrowsMissing, ThrowsWrongType };

// One row of the lookup table: the state of the map, the two flags passed and the result expected
// from the mutable overload. The label becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct MemberCase {
  const char* label;
  Stored stored;
  bool throwExceptions;
  bool createIfMissing;
  Outcome outcome;
};

const char* kMissingText = "CompoundData has no child named \"x\".";
const char* kWrongTypeText = "CompoundData child \"x\" is not of type \"IntData\".";

// Four stored states times four flag combinations give the 16 rows. Two rules can be read from
// them: creation applies only to an absent name and then wins over throwing, and an entry of
// another type or with a null value is left in place, reported as the wrong type if throwing is on
// and as null otherwise.
const MemberCase kMemberCases[] = {
    {"found", Stored::Int, false, false, Outcome::Found},
    {"foundThrow", Stored::Int, true, false, Outcome::Found},
    {"foundCreate", Stored::Int, false, true, Outcome::Found},
    {"foundThrowCreate", Stored::Int, true, true, Outcome::Found},
    {"missing", Stored::Nothing, false, false, Outcome::Null},
    {"missingThrow", Stored::Nothing, true, false, Outcome::ThrowsMissing},
    {"missingCreate", Stored::Nothing, false, true, Outcome::Created},
    {"missingThrowCreate", Stored::Nothing, true, true, Outcome::Created},
    {"wrongType", Stored::Float, false, false, Outcome::Null},
    {"wrongTypeThrow", Stored::Float, true, false, Outcome::ThrowsWrongType},
    {"wrongTypeCreate", Stored::Float, false, true, Outcome::Null},
    {"wrongTypeThrowCreate", Stored::Float, true, true, Outcome::ThrowsWrongType},
    {"nullValue", Stored::Null, false, false, Outcome::Null},
    {"nullValueThrow", Stored::Null, true, false, Outcome::ThrowsWrongType},
    {"nullValueCreate", Stored::Null, false, true, Outcome::Null},
    {"nullValueThrowCreate", Stored::Null, true, true, Outcome::ThrowsWrongType},
};

class MemberLookup : public testing::TestWithParam<MemberCase> {
 protected:
  void SetUp() override {
    members = new CompoundData;
    // An unrelated neighbour, so that a lookup is never made on an empty map and a change to other
    // entries shows in the size.
    members->writable()["other"] = new StringData("unrelated");
    switch (GetParam().stored) {
      case Stored::Nothing:
        break;
      case Stored::Int:
        stored = new IntData(7);
        break;
      case Stored::Float:
        stored = new FloatData(7.0f);
        break;
      case Stored::Null:
        break;
    }
    if (GetParam().stored != Stored::Nothing) {
      // For Stored::Null the pointer was never assigned, so this makes an entry whose value is
      // null. That differs from Stored::Nothing, where the name is absent.
      members->writable()["x"] = stored;
    }
  }

  // The map must hold exactly what it held before, except after a creation.
  void expectUnchanged() const {
    const CompoundDataMap& map = members->readable();
    // Counts "other" alone as 1, and "other" with "x" as 2. An entry inserted by a failed lookup
    // would raise the first to 2.
    EXPECT_EQ(map.size(), GetParam().stored == Stored::Nothing ? 1u : 2u);
    if (GetParam().stored != Stored::Nothing) {
      // Must stop the helper here, since at() below throws for an absent name. It leaves this
      // helper only; the calling test goes on.
      ASSERT_EQ(map.count("x"), 1u);
      // Compares addresses, so replacing the member by another object of equal value would fail
      // too.
      EXPECT_EQ(map.at("x").get(), stored.get());
    }
  }

  CompoundDataPtr members;
  DataPtr stored;
};

// Meant for the two throwing outcomes only: whatever is not ThrowsMissing gets the wrong-type
// text.
std::string expectedText(Outcome outcome) {
  return outcome == Outcome::ThrowsMissing ? kMissingText : kWrongTypeText;
}

TEST_P(MemberLookup, MutableOverload) {
  const MemberCase& c = GetParam();
  switch (c.outcome) {
    case Outcome::Found: {
      IntData* result = members->member<IntData>("x", c.throwExceptions, c.createIfMissing);
      EXPECT_EQ(result, stored.get());
      expectUnchanged();
      break;
    }
    case Outcome::Null:
      EXPECT_EQ(members->member<IntData>("x", c.throwExceptions, c.createIfMissing), nullptr);
      expectUnchanged();
      break;
    case Outcome::Created: {
      // Taken before the lookup, because the lookup itself inserts. With only "other" stored it is
      // 1, and 2 is expected afterwards.
      const std::size_t before = members->readable().size();
      IntData* result = members->member<IntData>("x", c.throwExceptions, c.createIfMissing);
      ASSERT_NE(result, nullptr);
      // The created member holds the default value of its type, the same one that Object::create
      // is expected to give below.
      EXPECT_EQ(result->readable(), 0);
      EXPECT_EQ(members->readable().size(), before + 1);
      EXPECT_EQ(members->readable().at("x").get(), result);
      // The map holds the one reference: the result is uncounted.
      EXPECT_EQ(result->refCount(), 1u);
      // A second lookup finds the stored member instead of making another.
      EXPECT_EQ(members->member<IntData>("x", false, true), result);
      break;
    }
    case Outcome::ThrowsMissing:
    case Outcome::ThrowsWrongType:
      try {
        members->member<IntData>("x", c.throwExceptions, c.createIfMissing);
        // Reached only if the lookup returned; without it, a call that failed to throw would pass
        // unnoticed.
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), expectedText(c.outcome));
      }
      expectUnchanged();
      break;
  }
}

TEST_P(MemberLookup, ConstOverloadNeverCreates) {
  const MemberCase& c = GetParam();
  // The const reference selects the const overload; calling through members would pick the mutable
  // one.
  const CompoundData& view = *members;
  // The const lookup has no create flag: a missing member is never made.
  Outcome outcome = c.outcome == Outcome::Created
                        ? (c.throwExceptions ? Outcome::ThrowsMissing : Outcome::Null)
                        : c.outcome;
  switch (outcome) {
    case Outcome::Found:
      EXPECT_EQ(view.member<IntData>("x", c.throwExceptions), stored.get());
      break;
    case Outcome::Null:
    // Created was turned into another outcome above and cannot arrive here; the label keeps the
    // switch complete over the enumerators.
    case Outcome::Created:
      EXPECT_EQ(view.member<IntData>("x", c.throwExceptions), nullptr);
      break;
    case Outcome::ThrowsMissing:
    case Outcome::ThrowsWrongType:
      try {
        view.member<IntData>("x", c.throwExceptions);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), expectedText(outcome));
      }
      break;
  }
  // Runs after every outcome, since no const lookup may alter the map.
  expectUnchanged();
}

INSTANTIATE_TEST_SUITE_P(Flags, MemberLookup, testing::ValuesIn(kMemberCases),
                         [](const testing::TestParamInfo<MemberCase>& info) { return info.param.label; });

TEST(MemberLookupTexts, NameTheMemberAndTheRequestedType) {
  CompoundData members;
  // Stored as IntData but requested as StringData, so the expected text shows that the message
  // gives the requested type, not the stored one.
  members.writable()["driver type"] = new IntData(3);
  try {
    members.member<StringData>("driver type", true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "CompoundData child \"driver type\" is not of type \"StringData\".");
  }
  try {
    // For an absent name the message leaves the type out, so Color4fData does not appear in it.
    members.member<Color4fData>("fileName", true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "CompoundData has no child named \"fileName\".");
  }
  // A format directive in a name is text, not a directive.
  try {
    members.member<IntData>("%s%d", true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "CompoundData has no child named \"%s%d\".");
  }
}

TEST(MemberLookupTypes, BaseTypesMatchAnyData) {
  CompoundData members;
  members.writable()["x"] = new FloatData(1.5f);
  EXPECT_NE(members.member<FloatData>("x"), nullptr);
  // No conversion between number types takes place: a stored float is not found as a double. With
  // both flags omitted, a mismatch gives null and no exception.
  EXPECT_EQ(members.member<DoubleData>("x"), nullptr);
  EXPECT_EQ(members.member<CompoundData>("x"), nullptr);
  members.writable()["nested"] = new CompoundData;
  CompoundData* nested = members.member<CompoundData>("nested", true);
  ASSERT_NE(nested, nullptr);
  // Creating inside a nested map goes into that map only.
  nested->member<StringData>("name", false, true)->writable() = "inner";
  EXPECT_EQ(members.readable().count("name"), 0u);
  EXPECT_EQ(nested->member<StringData>("name", true)->readable(), "inner");
}

// ---------------------------------------------------------------- equality

CompoundDataPtr makeMap(std::initializer_list<std::pair<const char*, DataPtr>> entries) {
  // Fills the map by assignment, so a name given twice keeps the later value. A null DataPtr is
  // stored as an entry with a null value, which the null cases below depend on. The map shares
  // ownership of the values with the caller's pointers.
  CompoundDataPtr result = new CompoundData;
  for (const auto& entry : entries) {
    result->writable()[entry.first] = entry.second;
  }
  return result;
}

// The sides are functions rather than finished maps, so each run builds new objects and no case
// can see another's changes. They are plain function pointers, which means that the lambdas in the
// table cannot capture anything.
struct EqualsCase {
  const char* label;
  CompoundDataPtr (*left)();
  CompoundDataPtr (*right)();
  bool equal;
};

// Returns a new map with new values on each call. Two calls share no object, so they compare equal
// only if the contents are compared.
CompoundDataPtr base() {
  return makeMap({{"fileName", new StringData("a.exr")}, {"pixelAspect", new FloatData(1.0f)}});
}

// Each unequal row changes one thing against its partner, so a failing label points at the
// comparison that broke.
const EqualsCase kEqualsCases[] = {
    {"bothEmpty", [] { return makeMap({}); }, [] { return makeMap({}); }, true},
    {"sameContents", base, base, true},
    {"emptyAndFilled", [] { return makeMap({}); }, base, false},
    {"extraName", base,
     [] {
       // Three entries against two: the shared names all match, so walking only the smaller map
       // would miss the difference.
       CompoundDataPtr m = base();
       m->writable()["compression"] = new StringData("zip");
       return m;
     },
     false},
    {"renamed", base,
     [] {
       // Same size and same values as base(), so only a comparison of the names can tell the maps
       // apart.
       return makeMap({{"fileName", new StringData("a.exr")}, {"pixelAspectX", new FloatData(1.0f)}});
     },
     false},
    {"otherValue", base,
     [] {
       return makeMap({{"fileName", new StringData("b.exr")}, {"pixelAspect", new FloatData(1.0f)}});
     },
     false},
    {"otherType", base,
     [] {
       // The number is 1.0 on both sides; the type of the value alone makes the difference.
       return makeMap({{"fileName", new StringData("a.exr")}, {"pixelAspect", new DoubleData(1.0)}});
     },
     false},
    {"bothNull",
     [] {
       return makeMap({{"x", nullptr}});
     },
     [] {
       return makeMap({{"x", nullptr}});
     },
     true},
    {"nullAndValue",
     [] {
       return makeMap({{"x", nullptr}});
     },
     [] {
       // A zero is a value and a null is none, so they must differ. The next row swaps the sides,
       // since the null may be met first on either one.
       return makeMap({{"x", new IntData(0)}});
     },
     false},
    {"valueAndNull",
     [] {
       return makeMap({{"x", new IntData(0)}});
     },
     [] {
       return makeMap({{"x", nullptr}});
     },
     false},
    {"nestedEqual",
     [] {
       return makeMap({{"inner", base()}});
     },
     [] {
       // A second call to base(), so the inner maps are different objects and equality has to go
       // down into them.
       return makeMap({{"inner", base()}});
     },
     true},
    {"nestedDiffer",
     [] {
       return makeMap({{"inner", base()}});
     },
     [] {
       CompoundDataPtr inner = base();
       inner->writable()["fileName"] = new StringData("c.exr");
       return makeMap({{"inner", inner}});
     },
     false},
    {"nestedAndFlat",
     [] {
       return makeMap({{"inner", base()}});
     },
     [] {
       // The same name holds a map on one side and a text on the other; the text equals one found
       // inside the map, which must not count.
       return makeMap({{"inner", new StringData("a.exr")}});
     },
     false},
};

class CompoundEquals : public testing::TestWithParam<EqualsCase> {};

TEST_P(CompoundEquals, ComparesNamesAndValues) {
  const EqualsCase& c = GetParam();
  CompoundDataPtr left = c.left();
  CompoundDataPtr right = c.right();
  EXPECT_EQ(left->equals(right.get()), c.equal);
  // Checked in both directions, because equality must not depend on which map asks; a left map
  // whose names all occur in a larger right one could otherwise pass.
  EXPECT_EQ(right->equals(left.get()), c.equal);
  EXPECT_TRUE(left->equals(left.get()));
}

INSTANTIATE_TEST_SUITE_P(Maps, CompoundEquals, testing::ValuesIn(kEqualsCases),
                         [](const testing::TestParamInfo<EqualsCase>& info) { return info.param.label; });

TEST(CompoundEqualsOther, NullAndNonMapsAreUnequal) {
  CompoundDataPtr map = base();
  EXPECT_FALSE(map->equals(nullptr));
  StringData text("a.exr");
  // A text equal to a value inside the map is still not a map, and the next check asks the same
  // from the text's side.
  EXPECT_FALSE(map->equals(&text));
  EXPECT_FALSE(text.equals(map.get()));
}

// ---------------------------------------------------------------- creation

struct CreateCase {
  // The id given to Object::create, whose name below must match typeName() exactly and also serves
  // as the test's label.
  TypeId id;
  const char* name;
  DataPtr (*expected)();  // the value a fresh object must hold
};

// A newly registered data type needs a row here to be covered. Numbers are expected to start at
// zero, texts and maps empty, and the box as Imath's default box, which is the empty one rather
// than a box at the origin.
const CreateCase kCreateCases[] = {
    {TypeId::BoolData, "BoolData", [] { return DataPtr(new BoolData(false)); }},
    {TypeId::IntData, "IntData", [] { return DataPtr(new IntData(0)); }},
    {TypeId::UIntData, "UIntData", [] { return DataPtr(new UIntData(0)); }},
    {TypeId::FloatData, "FloatData", [] { return DataPtr(new FloatData(0.0f)); }},
    {TypeId::DoubleData, "DoubleData", [] { return DataPtr(new DoubleData(0.0)); }},
    {TypeId::StringData, "StringData", [] { return DataPtr(new StringData("")); }},
    {TypeId::V2iData, "V2iData", [] { return DataPtr(new V2iData(Imath::V2i(0, 0))); }},
    {TypeId::V2fData, "V2fData", [] { return DataPtr(new V2fData(Imath::V2f(0, 0))); }},
    {TypeId::V3fData, "V3fData", [] { return DataPtr(new V3fData(Imath::V3f(0, 0, 0))); }},
    {TypeId::Color3fData, "Color3fData", [] { return DataPtr(new Color3fData(Imath::Color3f(0, 0, 0))); }},
    {TypeId::Color4fData, "Color4fData", [] { return DataPtr(new Color4fData(Imath::Color4f(0, 0, 0, 0))); }},
    {TypeId::Box2iData, "Box2iData", [] { return DataPtr(new Box2iData(Imath::Box2i())); }},
    {TypeId::CompoundData, "CompoundData", [] { return DataPtr(new CompoundData); }},
};

class ObjectCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(ObjectCreate, MakesAFreshObjectOfTheType) {
  const CreateCase& c = GetParam();
  ObjectPtr object = Object::create(c.id);
  ASSERT_TRUE(object);
  // The returned pointer holds the one reference, so the object dies with it.
  EXPECT_EQ(object->refCount(), 1u);
  EXPECT_TRUE(object->isOfType(c.id));
  // isOfType must also accept the ids of the base classes, though Object::create refuses those
  // same ids, as the unknown-id test shows.
  EXPECT_TRUE(object->isOfType(TypeId::Data));
  EXPECT_TRUE(object->isOfType(TypeId::Object));
  const Data* data = dynamic_cast<const Data*>(object.get());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->typeId(), c.id);
  EXPECT_STREQ(data->typeName(), c.name);
  EXPECT_TRUE(data->equals(c.expected().get()));
  // The first object is still alive here, so its address cannot be reused; equal pointers would
  // mean that create gave out a shared instance.
  EXPECT_NE(Object::create(c.id).get(), object.get());
}

INSTANTIATE_TEST_SUITE_P(Registered, ObjectCreate, testing::ValuesIn(kCreateCases),
                         [](const testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

TEST(ObjectCreateMap, TheMapIdMakesTheMapClass) {
  ObjectPtr object = Object::create(TypeId::CompoundData);
  CompoundData* map = dynamic_cast<CompoundData*>(object.get());
  ASSERT_NE(map, nullptr);
  // The lookup tests create members inside maps, so a map from the factory has to start without
  // entries.
  EXPECT_TRUE(map->readable().empty());
}

TEST(ObjectCreateUnknown, ThrowsNamingTheId) {
  struct Unknown {
    TypeId id;
    std::string expectedPart;
  };
  // The first three are real enumerators that cannot be created and appear in the message by name.
  // 999 has no name, so its number is expected instead.
  const Unknown cases[] = {{TypeId::Invalid, "\"Invalid\""},
                           {TypeId::Object, "\"Object\""},
                           {TypeId::Data, "\"Data\""},
                           {static_cast<TypeId>(999), "999"}};
  for (const Unknown& c : cases) {
    try {
      Object::create(c.id);
      ADD_FAILURE() << "no exception for " << c.expectedPart;
    } catch (const Exception& e) {
      // Looks for the id's part only, so the rest of the sentence may change without breaking this
      // test.
      EXPECT_NE(std::string(e.what()).find(c.expectedPart), std::string::npos) << e.what();
    }
  }
}

TEST(TypedDataEquality, ValuesOfDifferentTypesNeverMatch) {
  // Both hold 1, so the result depends on the type alone.
  IntData i(1);
  UIntData u(1);
  EXPECT_FALSE(i.equals(&u));
  EXPECT_FALSE(u.equals(&i));
  EXPECT_TRUE(i.equals(&i));
  EXPECT_FALSE(i.equals(nullptr));
  Box2iData a(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(9, 9)));
  // Differs from the first box only in the upper y, 8 instead of 9, so a comparison that skipped a
  // corner would find them equal.
  Box2iData b(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(9, 8)));
  EXPECT_FALSE(a.equals(&b));
}

}  // namespace
