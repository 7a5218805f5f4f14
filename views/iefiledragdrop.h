// TIEFileDragDrop: files dropped on a target widget (OnFileDrop receives
// their full names) and files dragged out of the program (InitiateDragging,
// copy action only).
#pragma once

#include <QMimeData>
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

  // Starts a drag of FileNames from Source (copy action only). Indexes,
  // when given, travel as well (IEThumbIndexMimeType of the thumbnail view)
  // for drop targets inside the program. Empty names are left out; nothing
  // starts when no name remains.
  void InitiateDragging(QWidget* Source, const std::vector<std::string>& FileNames,
                        const std::vector<int>& Indexes = {});
  // The data such a drag carries: a text/uri-list of the names and the index
  // list under IndexMimeType.
  static QMimeData* MakeDragData(const std::vector<std::string>& FileNames, const std::vector<int>& Indexes,
                                 const char* IndexMimeType);
  // Runs the drag (default: QDrag::exec with the copy action); tests replace
  // it to look at the data. Takes ownership of Data.
  std::function<Qt::DropAction(QWidget* Source, QMimeData* Data)> DragRunner;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  QPointer<QWidget> fTarget;
  bool fActive = false;
};
