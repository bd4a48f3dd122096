// Any text through the ISO 8601 reader; what it accepts writes and reads back as the same
// instant and offset, and as an event timestamp.
#include <string>

#include "fuzz/support.hpp"
#include "ov_core/isotime.hpp"
#include "ov_core/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_fuzz::check;
    static const bool quiet = (ov_fuzz::quiet_logging(), true);
    (void)quiet;

    const std::string text(ov_fuzz::text_of(data, size));
    ov_core::DateTime time;
    try {
        time = ov_core::parse_iso8601(text);
    } catch (const ov_core::IsoParseError&) {
        return 0;
    }
    const std::string written = ov_core::format_iso8601(time);
    const ov_core::DateTime back = ov_core::parse_iso8601(written);
    check(back.instant == time.instant, "a written time reads back as the same instant");
    check(back.offset == time.offset, "a written time keeps its offset");
    check(ov_core::format_iso8601(back) == written, "the written form is a fixed point");
    (void)ov_core::format_clock_reading(time.instant);

    // As an event timestamp: normalised to whole milliseconds in UTC.
    const ov_core::Timestamp stamp = ov_core::TimestampArg(text).normalise();
    const std::string stamp_text = ov_core::format_timestamp(stamp);
    check(ov_core::TimestampArg(stamp_text).normalise() == stamp,
          "an event timestamp reads back the same");
    return 0;
}
