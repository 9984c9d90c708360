// The window's skin: attach a skin by number, switch the glass effect, adjust hue, saturation and
// brightness. The window calls the three in this order when it is created.
#pragma once

#include <QPalette>
#include <string>

class QApplication;

namespace orrin {

class ISkin {
public:
    virtual ~ISkin() = default;
    // Skins 0 to 25 (6 and 22 are the same one); any other number is the default skin.
    virtual void AttachRes(int skin, const std::string& password, int hue, int saturation,
                           int brightness) = 0;
    virtual void SetAero(int on) = 0;
    // Hue in degrees (-180..180), saturation and brightness in percent (-100..100).
    virtual void AdjustHSV(int hue, int saturation, int brightness) = 0;
};

// The skin as a Qt palette on the application: light neutral greys around one accent colour, the
// accent chosen by the skin number and turned by the adjustment. The glass effect belongs to the
// desktop's compositor and is left to it.
class TPaletteSkin : public ISkin {
public:
    void AttachRes(int skin, const std::string& password, int hue, int saturation, int brightness) override;
    void SetAero(int) override {}
    void AdjustHSV(int hue, int saturation, int brightness) override;

    // The palette for an accent colour (exposed for tests).
    static QPalette PaletteFor(const QColor& accent);
    QColor Accent() const { return accent_; }

private:
    void apply();

    QColor base_;
    QColor accent_;
};

}  // namespace orrin
