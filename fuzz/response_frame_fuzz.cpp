// The response-frame reader (FrameReader, without and with read-ahead) over a byte stream;
// see frame_fuzz.h for the input layout and properties.
#include "fuzz/frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vx::fuzz::runFrameFuzz<false>(data, size);
}
