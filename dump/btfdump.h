// btfdump: lists, tests and extracts BTF files (written by vostic) and
// compressed record files (written by ruvolt), so that they can be checked
// on the host, and recovers a file whose rewrite by ruvolt was interrupted.
//
//   btfdump list FILE...             what each file holds, on standard output
//   btfdump test FILE...             "FILE: OK" or what is wrong, per file
//   btfdump extract [-d DIR] FILE... record bodies or decoded content to DIR
//   btfdump recover FILE...          finishes or undoes an interrupted rewrite
#ifndef DUMP_BTFDUMP_H_
#define DUMP_BTFDUMP_H_

namespace dump {

// The whole program. Exit status: 0 when every file passed, 1 when any did
// not, 2 (after the usage text on standard error) for a bad command line.
int Run(int argc, char** argv);

}  // namespace dump

#endif  // DUMP_BTFDUMP_H_
