// The settings tool's about window: the maker, a picture, the program and its purpose, and two links.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;

namespace orrin {

class TOrrinAbout : public QDialog {
public:
    TOrrinAbout(std::string homePage, std::string mail, QWidget* parent);
    std::function<void(const std::string&)> OnOpenAddress;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string homePage_, mail_;
    QLabel* homeLink_ = nullptr;
    QLabel* mailLink_ = nullptr;
};

}  // namespace orrin
