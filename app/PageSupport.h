#pragma once
// Small pieces the pages share: titles, button rows, resources and moves of the wizard.
#include <QString>
#include <QVariantMap>

#include <initializer_list>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace cvapp {

// A page's bold title.
QLabel* MakeTitle(const QString& text, QWidget* parent);
// A row of buttons at the page's foot: `left` at the start, `buttons` right-aligned.
QHBoxLayout* MakeButtonRow(std::initializer_list<QPushButton*> buttons, std::initializer_list<QWidget*> left = {});
// A resource's text as UTF-8; empty when it is missing.
QString ReadResourceText(const QString& path);
// The wizard's window and shared state; null without a wizard.
QWidget* WizardWindow();
QVariantMap* WizardState();
// Names the next (previous) page and asks the wizard to move there.
void GoForward(const QString& stateName);
void GoBack(const QString& stateName);
// The support e-mail address of the application information.
QString SupportAddress();

}  // namespace cvapp
