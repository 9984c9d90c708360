// The frame of the client's borderless dialogs: a skinned panel filling the dialog, with a title strip
// (caption at the left, the skinned close button at the right) at its top. The dialog adds its own controls
// to the panel and moves when its top kSkinTitleHeight pixels are dragged.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include "client/ui/widgets/SkinButton.h"
#include "client/ui/widgets/SkinPanel.h"

namespace sorrel {

constexpr int kSkinTitleHeight = 30;

struct TSkinDialogFrame {
    TSkinPanel* Frame = nullptr;
    QWidget* Title = nullptr;
    QLabel* Caption = nullptr;
    TSkinButton* Close = nullptr;
};

// Builds the frame into `dialog` (which must have no layout yet); `captionName` is the caption label's
// object name.
TSkinDialogFrame BuildSkinDialogFrame(QWidget& dialog, const QString& caption, const char* captionName);

}  // namespace sorrel
