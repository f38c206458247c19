#include "ListBox.h"

#include <QAbstractListModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <vector>

// The items as one string list: no per-item objects, so tens of thousands
// of titles cost little more than their text. Items set on demand start
// unread and are fetched through the reader in blocks when first asked for.
class ListBoxModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(m_items.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_items.size())
            return QVariant();
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return item(index.row());
        return QVariant();
    }

    void clear()
    {
        beginResetModel();
        m_items.clear();
        m_unread.clear();
        m_reader = nullptr;
        endResetModel();
    }

    void setOnDemand(int count, ListBox::ItemReader reader)
    {
        beginResetModel();
        m_items = QStringList(count, QString());
        m_unread.assign(std::size_t(count), 1);
        m_reader = std::move(reader);
        endResetModel();
    }

    const QString &item(int row) const
    {
        if (m_unread[std::size_t(row)])
            readAround(row);
        return m_items.at(row);
    }

    void readAround(int row) const
    {
        constexpr int kBlock = 64;
        const int first = row - row % kBlock;
        const int count = std::min<int>(kBlock, int(m_items.size()) - first);
        const QStringList texts = m_reader(first, count);
        for (int i = 0; i < count && i < texts.size(); ++i) {
            if (m_unread[std::size_t(first + i)]) {
                m_items[first + i] = texts.at(i);
                m_unread[std::size_t(first + i)] = 0;
            }
        }
    }

    void appendAll(const QStringList &texts)
    {
        if (texts.isEmpty())
            return;
        const int first = int(m_items.size());
        beginInsertRows(QModelIndex(), first, first + int(texts.size()) - 1);
        m_items.append(texts);
        m_unread.insert(m_unread.end(), std::size_t(texts.size()), 0);
        endInsertRows();
    }

    void remove(int row)
    {
        beginRemoveRows(QModelIndex(), row, row);
        m_items.removeAt(row);
        m_unread.erase(m_unread.begin() + row);
        endRemoveRows();
    }

    void replace(int row, const QString &text)
    {
        m_items[row] = text;
        m_unread[std::size_t(row)] = 0;
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed);
    }

    int count() const { return int(m_items.size()); }

private:
    mutable QStringList m_items;
    mutable std::vector<char> m_unread;
    ListBox::ItemReader m_reader;
};

ListBox::ListBox(QWidget *parent)
    : QListView(parent)
    , m_model(new ListBoxModel(this))
{
    setModel(m_model);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    acceptInputMethodText();
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &ListBox::selectedRowChanged);
}

void ListBox::setItemsReadOnDemand(int count, ItemReader reader)
{
    m_model->setOnDemand(count, std::move(reader));
}

void ListBox::clear()
{
    m_model->clear();
}

void ListBox::addItem(const QString &text)
{
    m_model->appendAll(QStringList{text});
}

void ListBox::addItems(const QStringList &texts)
{
    m_model->appendAll(texts);
}

void ListBox::removeItem(int index)
{
    if (index < 0 || index >= count())
        return;
    // Removing the selected item leaves nothing selected; the view would
    // otherwise select the item that takes its place.
    const bool wasSelected = selectedRow() == index;
    m_model->remove(index);
    if (wasSelected)
        selectionModel()->clearSelection();
}

QString ListBox::itemText(int index) const
{
    return index >= 0 && index < count() ? m_model->item(index) : QString();
}

void ListBox::setItemText(int index, const QString &text)
{
    if (index >= 0 && index < count())
        m_model->replace(index, text);
}

int ListBox::count() const
{
    return m_model->count();
}

int ListBox::selectedRow() const
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ListBox::selectRow(int index)
{
    if (index < 0 || index >= count()) {
        selectionModel()->clearSelection();
        return;
    }
    const QModelIndex item = m_model->index(index);
    selectionModel()->setCurrentIndex(item, QItemSelectionModel::ClearAndSelect);
    scrollTo(item);
}

// Type-ahead takes text from an input method too. The item view turns
// input methods off when it takes the focus, is reset or its current item
// changes, so this is said again then.
void ListBox::acceptInputMethodText()
{
    setAttribute(Qt::WA_InputMethodEnabled);
}

void ListBox::reset()
{
    QListView::reset();
    acceptInputMethodText();
}

void ListBox::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    acceptInputMethodText();
}

void ListBox::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QListView::currentChanged(current, previous);
    acceptInputMethodText();
}

// The view keeps a current item without a selection (the first one at
// start, or where a click beside the items or a removal left it); a list
// box with nothing selected starts from its ends instead: the first Down
// or Home selects the first item, the first Up or End the last one, and
// type-ahead searches from the first item.
void ListBox::forgetCurrentWithoutSelection()
{
    if (selectedRow() < 0)
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void ListBox::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: forgetCurrentWithoutSelection(); break;
    default: break;
    }
    QListView::keyPressEvent(event);
}

QModelIndex ListBox::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    const bool fromTheEnd = cursorAction == MoveUp || cursorAction == MovePrevious || cursorAction == MoveEnd;
    if (fromTheEnd && !currentIndex().isValid() && count() > 0)
        return m_model->index(count() - 1);
    return QListView::moveCursor(cursorAction, modifiers);
}

void ListBox::keyboardSearch(const QString &search)
{
    forgetCurrentWithoutSelection();
    QListView::keyboardSearch(search);
}

void ListBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The press before has already made any selection change; a double
    // click counts wherever it lands, on an item or not.
    QListView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit doubleClickedAnywhere();
}
