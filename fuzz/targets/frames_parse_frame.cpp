// Frame log lines: any text either fails with a "frames: decode frame" error or gives a frame
// whose written form reads back to the same JSON value (for UTF-8 input: JSON text cannot hold
// other bytes, which the writer replaces by U+FFFD), and whose second writing is byte for byte
// the first (the writer may spell a character differently the first time: "\ufffd" for a byte
// that is not UTF-8, then the character itself).
#include "base/format.hpp"
#include "base/json_read.hpp"
#include "frames/frame.hpp"
#include "fuzz.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::AsText(data, size));
  auto frame = frames::ParseFrame(text);
  if (!frame) {
    FUZZ_CHECK(frame.error().Text().starts_with("frames: decode frame: "));
    return 0;
  }
  std::string line = frames::ToJson(*frame);
  auto again = frames::ParseFrame(line);
  FUZZ_CHECK(again.has_value());
  std::string line2 = frames::ToJson(*again);
  auto v1 = base::ParseJson(line);
  auto v2 = base::ParseJson(line2);
  FUZZ_CHECK(v1.has_value() && v2.has_value());
  if (base::IsValidUtf8(text)) FUZZ_CHECK(*v1 == *v2);
  auto third = frames::ParseFrame(line2);
  FUZZ_CHECK(third.has_value() && frames::ToJson(*third) == line2);
  (void)frames::ToJson(frame->ToMeta());
  return 0;
}
