/*
 * Reads and changes the server's pause state over HTTP, and builds the tray's menu text and badged
 * icon for it. read_pause, request_pause and request_resume all hand their answer to state_of, so
 * each turns a failed or malformed answer into none and otherwise into a PauseState. resume_text
 * and paused_icon only shape what the tray shows from that state.
 */
#include "ov_qt/pause.hpp"

#include <QColor>
#include <QPainter>
#include <QPixmap>

#include "ov_core/json.hpp"

namespace ov_qt {

namespace {

// The answer must be 200 with an object holding a boolean "paused". "remaining_text" is taken only
// when it is a string and otherwise stays none.
std::optional<PauseState> state_of(const HttpAnswer& answer) {
    if (answer.status != 200) return std::nullopt;
    const auto value = ov_core::Json::parse(answer.body, nullptr, false);
    if (!value.is_object() || !value.contains("paused") || !value["paused"].is_boolean())
        return std::nullopt;
    PauseState state{value["paused"].get<bool>()};
    if (value.contains("remaining_text") && value["remaining_text"].is_string())
        state.remaining_text = value["remaining_text"].get<std::string>();
    return state;
}

}  // namespace

std::optional<PauseState> read_pause(const ServerAddress& server) {
    return state_of(exchange(server, "GET", "/api/0/pause", nullptr, kTrayRequestTimeout));
}

std::optional<PauseState> request_pause(const ServerAddress& server, std::optional<int> seconds) {
    // E.g. 600 seconds gives {"duration": 600}, and no seconds asks for a pause until resumed.
    const std::string body = seconds ? R"({"duration": )" + std::to_string(*seconds) + "}"
                                     : std::string(R"({"until_resumed": true})");
    return state_of(exchange(server, "POST", "/api/0/pause", &body, kTrayRequestTimeout));
}

std::optional<PauseState> request_resume(const ServerAddress& server) {
    const std::string body = "{}";
    return state_of(exchange(server, "POST", "/api/0/resume", &body, kTrayRequestTimeout));
}

std::string resume_text(const PauseState& state) {
    if (!state.remaining_text) return "Resume tracking";
    return "Resume tracking (" + *state.remaining_text + " left)";
}

QIcon paused_icon(const QIcon& base) {
    QIcon out;
    // Each size the base icon cannot render is skipped.
    for (const int size : {16, 22, 24, 32, 48, 64, 128}) {
        QPixmap pixmap = base.pixmap(size, size);
        if (pixmap.isNull()) continue;
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Divides by the device pixel ratio to paint in logical units, e.g. a 64-pixel pixmap at
        // ratio 2 gives w = 32.
        const qreal w = pixmap.width() / pixmap.devicePixelRatio();
        const qreal h = pixmap.height() / pixmap.devicePixelRatio();
        // The badge is a circle 60% of the shorter side, set in the lower right corner. For w = h
        // = 32, d = 19.2 and the badge starts at (12.8, 12.8).
        const qreal d = std::min(w, h) * 0.6;
        const QRectF badge(w - d, h - d, d, d);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(222, 140, 24));
        p.drawEllipse(badge);
        p.setBrush(Qt::white);
        const qreal bar = d * 0.16, tall = d * 0.5;
        const QPointF c = badge.center();
        // Two bars of width 0.16·d and height d/2 sit one bar-width apart, centred on the badge: x
        // from c−1.5·bar to c−0.5·bar, and from c+0.5·bar to c+1.5·bar.
        p.drawRect(QRectF(c.x() - bar * 1.5, c.y() - tall / 2, bar, tall));
        p.drawRect(QRectF(c.x() + bar * 0.5, c.y() - tall / 2, bar, tall));
        p.end();
        out.addPixmap(pixmap);
    }
    // When no size gave a pixmap, the base icon is returned unchanged.
    return out.isNull() ? base : out;
}

}  // namespace ov_qt
