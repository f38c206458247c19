// An unsorted list box indexed from 0. selectedRowChanged() follows every
// change of the selection, by mouse or keyboard; doubleClickedAnywhere()
// follows a double click anywhere in the list, after the
// selectedRowChanged() of a selection it made.
#pragma once

#include <QListView>
#include <QStringList>
#include <functional>

class ListBoxModel;

class ListBox : public QListView
{
    Q_OBJECT

public:
    explicit ListBox(QWidget *parent = nullptr);

    void clear();
    void addItem(const QString &text);
    void addItems(const QStringList &texts); // at the end, in one step

    // `count` items whose texts are read only when first needed, a block
    // of rows at a time, through reader(first, count).
    using ItemReader = std::function<QStringList(int first, int count)>;
    void setItemsReadOnDemand(int count, ItemReader reader);

    void removeItem(int index);
    QString itemText(int index) const;
    void setItemText(int index, const QString &text);
    int count() const;
    int selectedRow() const; // -1 when nothing is selected
    void selectRow(int index);

signals:
    void selectedRowChanged();
    void doubleClickedAnywhere();

public slots:
    void reset() override;
    // Type-ahead with nothing selected searches from the first item.
    void keyboardSearch(const QString &search) override;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void keyPressEvent(QKeyEvent *event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;

private:
    void acceptInputMethodText();
    void forgetCurrentWithoutSelection();

    ListBoxModel *m_model;
};
