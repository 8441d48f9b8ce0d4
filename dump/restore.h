// btfdump restore: a compressed record file back to its content, in place,
// through the same guarded rewrite as ruvolt's (format/inplace.h): the file
// keeps its inode, owner, mode and links; the terminating signals wait
// until it is whole; a rescue file beside it makes a kill at any moment
// recoverable by btfdump recover; a writer that changed the file since it
// was read makes it be left alone. Only regular files are taken.
#ifndef DUMP_RESTORE_H_
#define DUMP_RESTORE_H_

#include <string>

namespace dump {

// Restores the file named path and prints one line for it on standard
// output ("PATH: restored, 83 --> 1800 bytes", or why it was left alone).
// With plain_ok, a file that is not a compressed record file (as ruvolt
// leaves one that it does not compress) passes untouched. False when the
// file did not pass.
bool Restore(const std::string& path, bool plain_ok);

}  // namespace dump

#endif  // DUMP_RESTORE_H_
