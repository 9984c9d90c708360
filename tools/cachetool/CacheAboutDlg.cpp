/*
 * Builds the about box in its constructor: the program icon beside a read-only text box holding
 * the name, version, a one-line description and a studio line, with an OK button that accepts the
 * dialog. The text box is fixed to a height that fits its lines, and every line is centred.
 */
#include "CacheAboutDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include "CacheIcons.h"

namespace wendle {

CCacheAboutDlg::CCacheAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("CCacheAboutDlg");
    setWindowTitle("关于 Wendle V2.1");
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(WendleIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    auto* text = new QPlainTextEdit(this);
    text->setObjectName("1008");
    text->setReadOnly(true);
    text->setPlainText("\nWendle V2.1\n浏览器缓存文件查找、保存与清理工具\nSorrel 软件工作室");
    QTextCursor cursor(text->document());
    // Selecting the whole document before merging the format centres all four blocks, including
    // the empty first one that puts a blank line above the name.
    cursor.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    cursor.mergeBlockFormat(centred);
    // Five line heights plus 16 pixels give room for the four text lines, with spare space for the
    // frame and margins.
    text->setFixedHeight(text->fontMetrics().height() * 5 + 16);
    row->addWidget(text, 1);
    root->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setText("确定");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    root->addWidget(buttons);
    resize(380, 180);
}

}  // namespace wendle
