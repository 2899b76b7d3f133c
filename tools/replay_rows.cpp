/*
 * Turns samples and the model's outputs into CSV text. Header and FormatRow walk the outputs in
 * the same order, horizon outside and output type inside, so a name and its number share a column;
 * change both loops together.
 */
#include "replay_rows.h"

#include <charconv>
#include <system_error>

#include "params.h"

namespace replay_rows {
namespace {

constexpr size_t kNumberRoom = 32;  // the longest shortest form of a double is 24

// A number that reads back as the same double, in the C locale's form.
char* PutDouble(char* p, double v) {
  auto [end, ec] = std::to_chars(p, p + kNumberRoom, v);
  return ec == std::errc() ? end : p;
}

char* PutInt(char* p, long long v) {
  auto [end, ec] = std::to_chars(p, p + kNumberRoom, v);
  return ec == std::errc() ? end : p;
}

}  // namespace

std::string Header(int horizons) {
  std::string header = "time,value,update";
  for (int h = 1; h <= horizons; ++h) {
    for (size_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type)
      header += ",h" + std::to_string(h) + "_" + params::OutputName(type);
  }
  header += '\n';
  return header;
}

// Each field gets 32 bytes and one for the comma or line end after it. FormatRow checks no bound
// itself, so a new column must be counted here.
size_t RowCapacity(int horizons) {
  return (kNumberRoom + 1) * (3 + ZODOROROV_OUTPUT_COUNT * static_cast<size_t>(horizons)) + 1;
}

size_t FormatRow(char* buf, int32_t time, double value, int32_t result, zodororov_handle model,
                 int horizons) {
  char* p = buf;
  p = PutInt(p, time);
  *p++ = ',';
  p = PutDouble(p, value);
  *p++ = ',';
  p = PutInt(p, result);
  // The model counts horizons from 0: h = 0 fills the columns named h1.
  for (int h = 0; h < horizons; ++h) {
    for (int type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
      *p++ = ',';
      p = PutDouble(p, GetOutputs(model, type, h));
    }
  }
  *p++ = '\n';
  return static_cast<size_t>(p - buf);
}

}  // namespace replay_rows
