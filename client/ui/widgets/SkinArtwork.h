// The skin artwork of the client's frames and buttons, painted in code at the sizes the drawing depends
// on, at any device pixel ratio (so frames stay sharp at 2×). Nothing is loaded from files.
#pragma once

#include <QImage>
#include <QRect>

namespace sorrel {

enum TSkinPanelStyle { spsMain, spsOption, spsMsg, spsNormal };

// The nine-slice lines of a bitmap style, in logical pixels.
struct TSkinSlices {
    QSize Size;
    int X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
    bool MinWidthTwice = false;  // minimum width two bitmap widths instead of one
};

// spsMain "main_window" 340 × 191, spsOption "option_window" 22 × 197, spsMsg "msg_window" 22 × 159.
TSkinSlices SkinSlicesOf(TSkinPanelStyle style);
// The frame bitmap of a style (null for spsNormal), of the style's logical size at the given ratio.
QImage SkinBitmap(TSkinPanelStyle style, qreal devicePixelRatio);
// "defaultbtn": 256 × 25, four state cells side by side (normal, hovered, pressed, disabled).
QImage DefaultButtonImage(qreal devicePixelRatio);

}  // namespace sorrel
