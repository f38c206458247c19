// What 复制代码到剪贴板(C) puts on the clipboard: the code view's text,
// trimmed of spaces. The main window's Copy and the quick picker both
// take it from here, so the two cannot differ.
#pragma once

#include <QString>
#include <string>

namespace CopiedCode {

// From the code view's text, as the view holds it now.
QString fromShownText(const QString &shownText);

// When the code view shows the note with this body as read from the file
// (store text): the code view's own control, set as showing a read note
// sets it.
QString fromBody(const std::string &body);

} // namespace CopiedCode
