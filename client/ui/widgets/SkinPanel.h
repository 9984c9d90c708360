// TSkinPanel: the frame of the client's borderless windows, a skin bitmap stretched in nine pieces, or in
// its plain style a flat panel with a progress-coloured bar, a four-colour border and a centred caption.
// Painting goes to an off-screen image first, so resizing never flickers.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>

#include "client/ui/widgets/SkinArtwork.h"

namespace sorrel {

class TSkinPanel : public QWidget {
    Q_OBJECT
public:
    // The owner becomes the parent.
    explicit TSkinPanel(QWidget* owner = nullptr);

    TSkinPanelStyle PanelStyle() const { return style_; }
    void SetPanelStyle(TSkinPanelStyle style);
    int Indent() const { return indent_; }
    void SetIndent(int indent);
    int Position() const { return position_; }  // percent, for spsNormal
    void SetPosition(int position);
    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);

    // 0x00BBGGRR colours; $C59900 after creation.
    uint32_t TopBorderColor = 0xC59900;
    uint32_t BottomBorderColor = 0xC59900;
    uint32_t LeftBorderColor = 0xC59900;
    uint32_t RightBorderColor = 0xC59900;

    // How many repaints the panel asked for (a changed property asks once; an equal one never).
    int RepaintRequests() const { return repaintRequests_; }

    // The width of the plain style's bar for a width and a percentage: rounded, a half to the even one.
    static int BarWidth(int width, int position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void requestRepaint();
    void applyConstraints();
    void paintNormal(QImage& target);
    void paintSkin(QImage& target);

    TSkinPanelStyle style_ = spsNormal;
    int indent_ = 0;
    int position_ = 0;
    QString caption_;
    int repaintRequests_ = 0;
    QImage skin_;
    struct TComposedKey {
        QSize Size;
        qreal Ratio = 0;
        QRgb Background = 0, Foreground = 0;
        std::array<uint32_t, 4> Borders{};
        bool operator==(const TComposedKey&) const = default;
    };
    QImage composed_;
    TComposedKey composedKey_;
};

}  // namespace sorrel
