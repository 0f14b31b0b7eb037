// Check failures of the host entries: PyTorch's exception (c10::Error) with the message a
// TORCH_CHECK would carry, raised from the check's documented place (diagnostic_places.h) rather
// than from the line the check happens to stand on.
#pragma once

#include <cstdint>

#include <c10/util/Exception.h>

#include "tarn_mla/diagnostic_places.h"

namespace tarn::host {

// A place as a value, for a check helper that several entries share: it raises from the place of
// the entry that calls it.
struct CheckPlace {
  const char *function;
  const char *file;
  uint32_t line;
};

}  // namespace tarn::host

#define TARN_CHECK_PLACE(place)                                                       \
  (::tarn::host::CheckPlace{TARN_PLACE_FUNCTION(place), TARN_PLACE_CHECK_FILE(place), \
                            static_cast<uint32_t>(TARN_PLACE_CHECK_LINE(place))})

// TARN_CHECK_FROM(where, cond, message parts...): from a CheckPlace value; without message parts,
// PyTorch's default message naming the condition.
#define TARN_CHECK_FROM(where, cond, ...)                                        \
  if (C10_UNLIKELY_OR_CONST(!(cond))) {                                          \
    const ::tarn::host::CheckPlace where_ = (where);                             \
    ::c10::detail::torchCheckFail(where_.function, where_.file, where_.line,     \
                                  TORCH_CHECK_MSG(cond, "", ##__VA_ARGS__));     \
  }

// TARN_CHECK(TARN_CHECK_AT_..., cond, message parts...): from a documented place.
#define TARN_CHECK(place, cond, ...) TARN_CHECK_FROM(TARN_CHECK_PLACE(place), cond, ##__VA_ARGS__)

// TARN_CHECK_EXPLAINED(place, cond, message parts...): PyTorch's words for the failed condition, then
// what the caller has to change.
#define TARN_CHECK_EXPLAINED(place, cond, ...) \
  TARN_CHECK(place, cond, "Expected " #cond " to be true, but got false. ", __VA_ARGS__)
