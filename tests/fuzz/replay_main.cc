// Replays inputs through the handler fuzz target without libFuzzer, for the
// test suite and for triage:
//   fuzz_replay_<handler> [--describe] [--succeed PATH]... [PATH]...
// Each PATH is a file or a directory of files (in name order). Every input
// must pass the target's checks; inputs after --succeed must moreover be
// valid calls that succeed and enqueue work (the seed corpus). --describe
// prints each decoded call and its outcome.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "handler_fuzzer.h"

namespace {

std::vector<std::string> files_under(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  if (!S_ISDIR(info.st_mode)) return {path};
  std::vector<std::string> files;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.' || name == "README.md") continue;
      const std::string full = path + "/" + name;
      if (stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(full);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const kessor_fuzz::HandlerFacts* facts = kessor_fuzz::target_facts();
  bool describe = false;
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--describe") {
      describe = true;
      continue;
    }
    const bool succeed = arg == "--succeed";
    if (succeed && ++i == argc) {
      std::fprintf(stderr, "--succeed needs a path\n");
      return 2;
    }
    for (const std::string& file : files_under(argv[i])) {
      std::ifstream stream(file, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                       std::istreambuf_iterator<char>());
      if (describe) std::printf("%s:\n", file.c_str());
      kessor_fuzz::run_input(bytes.data(), bytes.size(), describe);
      const kessor_fuzz::LastRun& run = kessor_fuzz::last_run();
      if (succeed && (run.code != 0 || run.work_records == 0 || run.deviated)) {
        std::fprintf(stderr, "%s: expected a valid call that succeeds and enqueues work; got "
                     "code %d with %zu work records%s\n", file.c_str(), run.code,
                     run.work_records, run.deviated ? " (deviated frame)" : "");
        return 1;
      }
      ++replayed;
    }
  }
  std::printf("%s: %zu inputs replayed\n", facts->name, replayed);
  return 0;
}
