// Shared by the layer's implementation files only: Qt stays out of the
// headers that the tool includes.
#pragma once
#include <QString>

#include <string>

class QMenuBar;
class QWidget;

namespace fw {

class MenuBar;
class Window;

inline QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string S(const QString& q) { return q.toStdString(); }

// CR and CR LF become LF, so that a CR inside a text shows as a line break.
QString Display(const std::string& s);
// Line breaks dropped, for one-line captions.
QString OneLine(const std::string& s);

QMenuBar* BuildQtMenuBar(MenuBar* bar, QWidget* parent);

// The shells tell the privilege channel while a command of theirs that goes
// through sudo runs: only then does the channel answer.
void PrivilegedCommandStarts();
void PrivilegedCommandEnds();

}  // namespace fw
