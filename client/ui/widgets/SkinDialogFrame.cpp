/*
 * Builds the message-style skinned panel into a dialog with no margins and adds a fixed-height
 * title strip holding the caption and a 28 × 22 close button. The caller gets the four widgets,
 * each owned through its Qt parent.
 */
#include "client/ui/widgets/SkinDialogFrame.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace sorrel {

TSkinDialogFrame BuildSkinDialogFrame(QWidget& dialog, const QString& caption, const char* captionName) {
    TSkinDialogFrame parts;
    parts.Frame = new TSkinPanel(&dialog);
    parts.Frame->setObjectName("pnlFrame");
    parts.Frame->SetPanelStyle(spsMsg);
    auto* outer = new QVBoxLayout(&dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(parts.Frame);

    parts.Title = new QWidget(parts.Frame);
    parts.Title->setObjectName("pnlTitle");
    parts.Title->setFixedHeight(kSkinTitleHeight);
    parts.Title->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    parts.Caption = new QLabel(caption, parts.Title);
    parts.Caption->setObjectName(captionName);
    // The caption lets mouse presses through to the title strip beneath it.
    parts.Caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    parts.Close = new TSkinButton(parts.Title);
    parts.Close->setObjectName("btnClose");
    parts.Close->setText(QStringLiteral("×"));
    // Clicking the close button leaves keyboard focus where it was.
    parts.Close->setFocusPolicy(Qt::NoFocus);
    parts.Close->setFixedSize(28, 22);
    auto* strip = new QHBoxLayout(parts.Title);
    strip->setContentsMargins(12, 0, 4, 0);
    strip->addWidget(parts.Caption);
    strip->addStretch(1);
    strip->addWidget(parts.Close);
    return parts;
}

}  // namespace sorrel
