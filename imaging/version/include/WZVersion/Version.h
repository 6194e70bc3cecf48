// The project's version as the build knows it, for the programs' --version and
// for what a written file records of its writer.
#pragma once

namespace WZVersion {

// The version the project was configured with ("0.1").
const char* projectVersion();
// `git describe --always --dirty` of the checkout the build was made from
// ("670b160", "670b160-dirty"), read at every build; empty when the sources
// are not a git checkout (a tarball).
const char* gitDescription();
// "0.1 (git 670b160)", or the project's version alone.
const char* versionText();

}  // namespace WZVersion
