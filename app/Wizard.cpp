/*
 * Shows one page of the wizard at a time inside the parent view and slides between pages. A page
 * writes the next state name into the shared map and asks for a move; the request is posted to the
 * main thread, where swapTo looks the name up in the registry. The swap ends any running slide,
 * lets the new page prepare, places it, makes it current, and only then announces it and starts
 * its arrival work. Pages are held by guarded pointers, so a deleted page reads as null.
 */
#include "Wizard.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

#include "MainThread.h"

namespace cvapp {

namespace {

WizardController* gSingleton = nullptr;
int gTransitionDuration = 250;

}  // namespace

void WizardSubViewControllerBase::keyPressEvent(QKeyEvent* event) {
  // The keypad's Enter arrives with KeypadModifier set, so that bit and Shift are masked out;
  // Ctrl+Enter or Alt+Enter leaves a bit over and goes to the base class.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      !(event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier))) {
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    if (focused && isAncestorOf(focused) && focused->isEnabled()) {
      focused->click();
      return;
    }
    for (QPushButton* b : findChildren<QPushButton*>()) {
      if (b->isDefault() && b->isVisible() && b->isEnabled() && b->window() == window()) {
        b->click();
        return;
      }
    }
  }
  QWidget::keyPressEvent(event);
}

WizardController::WizardController(QWidget* wizardWindow, QWidget* parentView, QObject* parent)
    : QObject(parent), wizardWindow_(wizardWindow), parentView_(parentView) {
  gSingleton = this;
  if (parentView) parentView->installEventFilter(this);
}

WizardController::~WizardController() {
  // A newer controller may have taken the slot, and destroying an older one must not clear it.
  if (gSingleton == this) gSingleton = nullptr;
}

WizardController* WizardController::getSingleton() { return gSingleton; }

void WizardController::setTransitionDuration(int milliseconds) { gTransitionDuration = milliseconds; }

void WizardController::registerPage(const QString& stateName, WizardSubViewControllerBase* page) {
  if (!page) return;
  registry_.insert(stateName, page);
  if (parentView_ && page->parentWidget() != parentView_) page->setParent(parentView_);
  if (page != current_) page->hide();
}

QString WizardController::currentStateName() const {
  // The map is walked in key order, so a page registered under two names reports the
  // alphabetically first.
  for (auto it = registry_.cbegin(); it != registry_.cend(); ++it)
    if (it.value() == current_) return it.key();
  return {};
}

void WizardController::SetNextState() {
  PostToMainThread(this, [](WizardController* wizard) { wizard->SetNextStateLocal(); });
}

void WizardController::SetPreviousState() {
  PostToMainThread(this, [](WizardController* wizard) { wizard->SetPreviousStateLocal(); });
}

void WizardController::SetNextStateLocal() { swapTo(kNextState, false); }

void WizardController::SetPreviousStateLocal() { swapTo(kPreviousState, true); }

void WizardController::cancelAndWaitBackgroundWork() {
  for (const QPointer<WizardSubViewControllerBase>& page : std::as_const(registry_))
    if (page) page->cancelAndWaitBackgroundWork();
}

void WizardController::finishTransition() {
  if (animation_) {
    QAbstractAnimation* running = animation_;
    // Cleared before the jump to the end: the finish handler then sees a different pointer and
    // skips its deleteLater, leaving the delete below as the only one.
    animation_ = nullptr;
    running->setCurrentTime(running->totalDuration());  // end positions, then the finish handler
    running->stop();
    delete running;
  }
}

void WizardController::swapTo(const QString& stateKey, bool back) {
  WizardSubViewControllerBase* page = registry_.value(stateData_.value(stateKey).toString()).data();
  // An unknown name or a deleted page returns here, before a running slide or any state is
  // touched.
  if (!page) return;
  // Must come before current_ changes. Going from A to B and straight back, this hides A at the
  // end of the first slide, and the code below shows it again.
  finishTransition();
  page->preLoadSubView(back);
  const QRect frame = parentView_ ? parentView_->rect() : QRect();
  page->setGeometry(frame);
  WizardSubViewControllerBase* old = current_;
  if (!old) {
    page->show();
    lastTransition_ = Transition::None;
  } else if (old != page) {
    lastTransition_ = back ? Transition::FromLeft : Transition::FromRight;
    const int width = frame.width();
    const int sign = back ? -1 : 1;  // the new page comes in from the right going forward
    // With a view 800 wide, going forward starts the new page at x = 800 and sends the old one to
    // -800; going back mirrors both.
    page->move(frame.topLeft() + QPoint(sign * width, 0));
    page->show();
    page->raise();
    if (gTransitionDuration <= 0 || width <= 0) {
      page->move(frame.topLeft());
      old->hide();
    } else {
      auto* group = new QParallelAnimationGroup(this);
      auto* in = new QPropertyAnimation(page, "pos", group);
      in->setEndValue(frame.topLeft());
      auto* out = new QPropertyAnimation(old, "pos", group);
      out->setEndValue(frame.topLeft() - QPoint(sign * width, 0));
      for (QPropertyAnimation* a : {in, out}) {
        a->setDuration(gTransitionDuration);
        a->setEasingCurve(QEasingCurve::OutCubic);
      }
      QPointer<QWidget> leaving = old;
      connect(group, &QAbstractAnimation::finished, this, [this, leaving, group] {
        if (leaving && leaving != current_) leaving->hide();
        if (animation_ == group) {
          animation_ = nullptr;
          group->deleteLater();
        }
      });
      animation_ = group;
      group->start();
    }
  } else {
    lastTransition_ = back ? Transition::FromLeft : Transition::FromRight;
  }
  // Set before the signal and the arrival work, so both find the new page as the current one.
  current_ = page;
  page->setFocus();
  // Focus frames show from the first page on, not only after a Tab.
  if (QWidget* w = page->window()) w->setAttribute(Qt::WA_KeyboardFocusChange, true);
  Q_EMIT pageChanged(currentStateName());
  page->postLoadSubView(back);
}

bool WizardController::eventFilter(QObject* watched, QEvent* event) {
  // No layout manages the pages, so the current one follows the parent's size here; hidden pages
  // get theirs in swapTo.
  if (watched == parentView_ && event->type() == QEvent::Resize && current_ && !animation_)
    current_->setGeometry(parentView_->rect());
  return QObject::eventFilter(watched, event);
}

}  // namespace cvapp
