// Runs a fuzz target over saved inputs without libFuzzer, so that every
// input in the corpus stays a regression test.
//
//   replay FILE_OR_DIRECTORY...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Hands each input to the linked target in one process, so a target's static state carries over
// between inputs. A failed check aborts there; exit status 1 tells only of unreadable or absent
// inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input,
                                      std::size_t size);

namespace {

int RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  // Braces, since parentheses here would declare a function instead of a vector.
  std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path = argv[i];
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        // Subdirectories are not entered, and the order of the files is unspecified.
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(path);
    }
    for (const auto& file : files) {
      if (RunFile(file) != 0) return 1;
      ++inputs;
    }
  }
  // An empty directory must not count as a passed run.
  if (inputs == 0) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::printf("replayed %d inputs\n", inputs);
  return 0;
}
