// A write to the page only where the value differs: each write is a mutation, which
// observers answer (the progress overlay redraws) and which costs a style and layout pass.
export function setIfChanged(target, key, value) {
  if (target[key] !== value) target[key] = value;
}
