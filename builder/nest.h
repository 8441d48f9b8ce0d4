// Merging of a nested BTF file: its entries are copied behind the entries
// written so far, renumbered, and stored with this run's compaction.
#ifndef BUILDER_NEST_H_
#define BUILDER_NEST_H_

namespace builder {

// At most this many distinct file numbers, entries and links together, in
// one nested file.
inline constexpr int kMapPairs = 2048;

// Copies every entry of the current input (ifp, path in ifn), which is open
// at its first byte, up to its end mark. The first entry takes the number
// `given`; every other number met gets a fresh one from fnum. Errors end
// the run.
void NestFile(int given);

}  // namespace builder

#endif  // BUILDER_NEST_H_
