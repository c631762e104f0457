// Fuzz harness for rivetta: one whole run (analysis, item lists, metadata,
// rewrite, index, offset fix-ups, flag word) on an arbitrary input file, with
// one of a few settings files chosen by the input's last byte. It must never
// crash, read out of bounds or hang, whatever the bytes, and the output of a
// run without settings (a plain copy) must always pass its check. When bit 2
// of the last byte is set, the run is made twice: with offset tables
// recorded field by field and recorded whole (however short); both must end
// alike and write the same bytes.
//
// With clang and libFuzzer:   cmake -DLUNVIK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ...
//                             ./build-fuzz/fuzz/rivetta_fuzz fuzz/corpus
// Otherwise the same entry point replays the files named on the command line
// (the test suite replays fuzz/corpus this way), each kept in
// /tmp/rivetta_fuzz.last-input while it runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "atoms/offset_fixups.h"
#include "fuzz/fuzz_support.h"
#include "rivetta/run.h"

namespace {

const char* const kSettings[] = {
    "",
    "[Config]\nMQV=2\nBuild_iTunes=1\nBuild_edts=1\nBuild_mfra=1\niMotion=1\n"
    "[DeleteAtom]\nItem0=free\nItem1=udta\n"
    "[InsertAtom]\nItem0=\\skip%00\nItem1=/moov/trak/free%00%00\nItem2=/moof/traf/"
    "pad!\nItem3=\\moov\\udta\\x%00\n",
    "[Config]\nA5504T=1\nBuild_mfra=2\nMQV=1\n[DeleteAtom]\nItem0=moof\n",
    "[Config]\nBuild_edts=1\n[DeleteAtom]\nItem0=MDAT\nItem1=stco\n[InsertAtom]\nItem0=/top%00\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const std::string& dir = fuzz::ScratchFolder("rivetta_fuzz");
  fuzz::WriteAll(dir + "/in.mp4", data, size);
  const char* settings = kSettings[size ? data[size - 1] % 4 : 0];
  fuzz::WriteAll(dir + "/s.ini", settings, std::string(settings).size());
  std::vector<std::string> args = {"rivetta", dir + "/in.mp4", dir + "/out.mp4", dir + "/s.ini"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const uint32_t tableMinimum = OffsetTableMinimum;
  const bool twice = size && (data[size - 1] & 4);
  if (twice) OffsetTableMinimum = UINT32_MAX;
  int32_t status = RunRivetta(int(argv.size()), argv.data());
  // Without settings nothing is edited: the output is the input, byte for
  // byte, and its check must pass whatever the bytes. A failure here is the
  // check seeing a fault that is not there.
  if (settings[0] == '\0' && status == -1) std::abort();
  if (twice) {
    std::string first = fuzz::ReadAll(dir + "/out.mp4");
    std::remove((dir + "/out.mp4").c_str());
    OffsetTableMinimum = 1;
    int32_t again = RunRivetta(int(argv.size()), argv.data());
    OffsetTableMinimum = tableMinimum;
    if (again != status) fuzz::Fail("rivetta_fuzz", "whole offset tables end the run otherwise");
    if (fuzz::ReadAll(dir + "/out.mp4") != first)
      fuzz::Fail("rivetta_fuzz", "whole offset tables write other bytes");
  }
  std::remove((dir + "/out.mp4").c_str());
  return 0;
}

#ifndef LUNVIK_LIBFUZZER
int main(int argc, char** argv) { return fuzz::ReplayMain("rivetta_fuzz", argc, argv); }
#endif
