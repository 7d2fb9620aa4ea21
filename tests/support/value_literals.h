#pragma once
// Short spellings of alert values for tables of test cases.

#include <cstdint>
#include <string_view>

#include "model/value.h"
#include "model/value_format.h"

namespace pelorn::test {

inline Value T(std::string_view s) { return Value::text(s); }
inline Value I(std::int64_t i) { return Value::integer(i); }
inline Value F(double d) { return Value::real(d); }

// Switches the time-scale converter off for one scope.
struct ConverterOff {
    ConverterOff() { set_time_scale_converter_available(false); }
    ~ConverterOff() { set_time_scale_converter_available(true); }
};

}  // namespace pelorn::test
