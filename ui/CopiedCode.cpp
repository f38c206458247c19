#include "CopiedCode.h"

#include "MultiLineTextBox.h"
#include "TextBridge.h"

namespace CopiedCode {

QString fromShownText(const QString &shownText)
{
    return TextBridge::trimSpaces(shownText);
}

QString fromBody(const std::string &body)
{
    MultiLineTextBox codeView;
    codeView.setText(TextBridge::fieldToView(body)); // as the main window shows it
    return fromShownText(codeView.text());
}

} // namespace CopiedCode
