/*
 * Turns a skin number and an HSV adjustment into one accent colour, and installs a light
 * application-wide palette built around it. AttachRes sets base_ and the accent; AdjustHSV
 * recomputes the accent from base_; apply caps its brightness and installs the palette.
 */
#include "tools/netsettings/Skin.h"

#include <QApplication>
#include <algorithm>

namespace orrin {

namespace {

constexpr int kSkins = 26;

// Hue of each skin's accent, in degrees; skin 22 repeats skin 6.
int skinHue(int skin) {
    // Numbers outside 0 to 25 fall back to hue 210; skin 8 gives 8 × 37 = 296 degrees, and skin 22
    // gives 222.
    if (skin < 0 || skin >= kSkins) return 210;
    if (skin == 22) skin = 6;
    return (skin * 37) % 360;
}

QColor adjusted(const QColor& color, int hue, int saturation, int brightness) {
    // Achromatic colours report hue -1, read here as 0. Adding 360 after the remainder keeps
    // negative shifts in range, so -90 becomes +270.
    const int h = ((color.hsvHue() < 0 ? 0 : color.hsvHue()) + hue % 360 + 360) % 360;
    // Saturation and value scale by percent, clamped to ±100: +50 turns 150 into 225.
    const int s = std::clamp(color.hsvSaturation() * (100 + std::clamp(saturation, -100, 100)) / 100, 0, 255);
    const int v = std::clamp(color.value() * (100 + std::clamp(brightness, -100, 100)) / 100, 0, 255);
    return QColor::fromHsv(h, s, v);
}

}  // namespace

QPalette TPaletteSkin::PaletteFor(const QColor& accent) {
    QPalette palette;
    const QColor window(0xF2, 0xF3, 0xF5), base(Qt::white), text(0x20, 0x22, 0x26);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window.darker(104));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window.lighter(102));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent.darker(120));
    palette.setColor(QPalette::Mid, window.darker(130));
    return palette;
}

void TPaletteSkin::AttachRes(int skin, const std::string&, int hue, int saturation, int brightness) {
    // A readable accent: medium saturation and value, so white text on it stays clear.
    base_ = QColor::fromHsv(skinHue(skin), 150, 170);
    accent_ = adjusted(base_, hue, saturation, brightness);
    apply();
}

void TPaletteSkin::AdjustHSV(int hue, int saturation, int brightness) {
    // Adjustments never accumulate, because each call starts again from base_; before any
    // AttachRes the call does nothing.
    if (!base_.isValid()) return;
    accent_ = adjusted(base_, hue, saturation, brightness);
    apply();
}

void TPaletteSkin::apply() {
    QColor accent = accent_;
    // Keep the accent dark enough for white text whatever the adjustment asked.
    if (accent.value() > 200) accent = QColor::fromHsv(accent.hsvHue(), accent.hsvSaturation(), 200);
    // Every widget follows this palette, including TGlobe's Highlight and the about links' Link
    // colour.
    QApplication::setPalette(PaletteFor(accent));
}

}  // namespace orrin
