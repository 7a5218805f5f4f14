// TIEFileDragDrop: files dropped on a target widget (OnFileDrop receives
// their full names) and files dragged out of the program (InitiateDragging,
// copy action only).
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class TIEFileDragDrop : public QObject {
  Q_OBJECT
public:
  explicit TIEFileDragDrop(QObject* Owner = nullptr) : QObject(Owner) {}

  void SetTarget(QWidget* Target);
  QWidget* Target() const { return fTarget; }
  // Dropping is accepted only while active.
  void ActivateDropping(bool Active) { fActive = Active; }
  bool DroppingActive() const { return fActive; }
  std::function<void(const std::vector<std::string>& Files)> OnFileDrop;

  // Starts a drag of FileNames from Source (copy action only).
  void InitiateDragging(QWidget* Source, const std::vector<std::string>& FileNames);

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  QPointer<QWidget> fTarget;
  bool fActive = false;
};
