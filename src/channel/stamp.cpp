#include "channel/stamp.hpp"

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "text/normalize_channel.hpp"

namespace {

// The stamp block: marker, 16-byte field, closing "@@". nimbra-stamp finds the
// marker in the finished file and overwrites the field. Built from single
// characters so that the marker text exists nowhere else in the image; kept
// whole and in read-only data (used + const).
struct StampBlock {
  char marker[10];
  char field[16];
  char close[2];
};
static_assert(sizeof(StampBlock) == 28);

[[gnu::used]] const StampBlock nimbra_stamp_block = {
    {'@', '@', 'C', 'H', 'A', 'N', 'N', 'E', 'L', '='},
    {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    {'@', '@'},
};

}  // namespace

namespace nimbra::channel {

std::string stamped_field() {
  // Volatile reads: the build must not fold the blank field into a constant.
  std::string field(16, ' ');
  const volatile char* f = nimbra_stamp_block.field;
  for (std::size_t i = 0; i < 16; ++i) field[i] = f[i];
  return field;
}

std::expected<std::string, std::string> resolve_channel() {
  std::string channel = text::normalize_channel(stamped_field());
  if (channel.empty()) return std::unexpected(std::string("渠道戳记为空，请重新 stamp"));
  if (auto over = platform::env_text("NIMBRA_CHANNEL")) {
    std::string normalised = text::normalize_channel(*over);
    if (!normalised.empty()) channel = std::move(normalised);
  }
  platform::out_line("[nimbra-get] 渠道: " + channel);
  return channel;
}

}  // namespace nimbra::channel
