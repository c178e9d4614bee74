// A reference reader over libpulse-simple: records a fixed number of seconds of 32-bit
// float samples from a source and writes them to standard output.
//   pa_simple_record SOURCE CHANNELS SECONDS

#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE CHANNELS SECONDS\n", argv[0]);
    return 64;
  }
  pa_sample_spec sampleSpec{};
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.rate = 48000;
  sampleSpec.channels = static_cast<std::uint8_t>(std::atoi(argv[2]));
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 40 ms, as the tests' other recorder: shorter fragments drop audio on a busy machine.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &sampleSpec));
  int error = 0;
  pa_simple* simple = pa_simple_new(nullptr, "pa_simple_record", PA_STREAM_RECORD, argv[1], "reference", &sampleSpec,
                                    nullptr, &attr, &error);
  if (!simple) {
    std::fprintf(stderr, "pa_simple_new: %s\n", pa_strerror(error));
    return 1;
  }
  std::size_t left = static_cast<std::size_t>(std::atof(argv[3]) * sampleSpec.rate) * pa_frame_size(&sampleSpec);
  std::vector<char> buffer(attr.fragsize);
  while (left > 0) {
    const std::size_t n = std::min(left, buffer.size());
    if (pa_simple_read(simple, buffer.data(), n, &error) < 0) {
      std::fprintf(stderr, "pa_simple_read: %s\n", pa_strerror(error));
      return 1;
    }
    if (::write(STDOUT_FILENO, buffer.data(), n) != static_cast<ssize_t>(n)) return 1;
    left -= n;
  }
  pa_simple_free(simple);
  return 0;
}
