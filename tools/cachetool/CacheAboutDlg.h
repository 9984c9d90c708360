// The about box of Wendle: the program icon, the name and version, and an OK button.
#pragma once

#include <QDialog>

namespace wendle {

class CCacheAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCacheAboutDlg(QWidget* parent = nullptr);
};

}  // namespace wendle
