// Any text as an event's JSON form, and the writer's round trip: what parse_json accepts writes
// to text that reads back equal; an event from_json accepts writes without throwing and reads
// back as the same event, whose text is then the same again.
#include <stdexcept>
#include <string>

#include "fuzz/support.hpp"
#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_core/models.hpp"

namespace {

// The depth a server body may have.
constexpr std::size_t kDepth = 69;

bool ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7e || (static_cast<unsigned char>(c) < 0x20))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_core::Json;
    using ov_fuzz::check;
    static const bool quiet = (ov_fuzz::quiet_logging(), true);
    (void)quiet;

    Json value;
    try {
        value = ov_core::parse_json(ov_fuzz::text_of(data, size), kDepth);
    } catch (const Json::parse_error&) {
        return 0;
    } catch (const ov_core::JsonLimitError&) {
        return 0;
    }
    const std::string written = ov_core::to_json_text(value);
    check(ascii(written), "the text form is printable ASCII");
    const Json reread = ov_core::parse_json(written, kDepth);
    check(ov_core::json_equal(value, reread), "written JSON reads back equal");
    check(ov_core::to_json_text(reread) == written, "the text form is a fixed point");

    std::optional<ov_core::Event> event;
    try {
        event = ov_core::Event::from_json(value);
    } catch (const std::invalid_argument&) {  // TypeError, IsoParseError
        return 0;
    } catch (const std::out_of_range&) {  // a duration beyond the range
        return 0;
    }
    const std::string text = event->to_json_str();
    const ov_core::Event again = ov_core::Event::from_json(ov_core::parse_json(text, kDepth));
    check(again == *event, "an event's text reads back as the same event");
    check(again.id() == event->id(), "an event's id survives its text");
    check(again.to_json_str() == text, "an event's text is a fixed point");
    return 0;
}
