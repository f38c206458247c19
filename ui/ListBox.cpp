#include "ListBox.h"

#include <QAbstractListModel>
#include <QMouseEvent>

// The items as one string list: no per-item objects, so tens of thousands
// of titles cost little more than their text.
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
            return m_items.at(index.row());
        return QVariant();
    }

    void clear()
    {
        beginResetModel();
        m_items.clear();
        endResetModel();
    }

    void append(const QStringList &texts)
    {
        if (texts.isEmpty())
            return;
        const int first = int(m_items.size());
        beginInsertRows(QModelIndex(), first, first + int(texts.size()) - 1);
        m_items.append(texts);
        endInsertRows();
    }

    void remove(int row)
    {
        beginRemoveRows(QModelIndex(), row, row);
        m_items.removeAt(row);
        endRemoveRows();
    }

    void replace(int row, const QString &text)
    {
        m_items[row] = text;
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed);
    }

    const QStringList &items() const { return m_items; }

private:
    QStringList m_items;
};

ListBox::ListBox(QWidget *parent)
    : QListView(parent)
    , m_model(new ListBoxModel(this))
{
    setModel(m_model);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &ListBox::Click);
}

void ListBox::Clear()
{
    m_model->clear();
}

void ListBox::AddItem(const QString &text)
{
    m_model->append(QStringList{text});
}

void ListBox::AddItems(const QStringList &texts)
{
    m_model->append(texts);
}

void ListBox::RemoveItem(int index)
{
    if (index >= 0 && index < ListCount())
        m_model->remove(index);
}

QString ListBox::List(int index) const
{
    return index >= 0 && index < ListCount() ? m_model->items().at(index) : QString();
}

void ListBox::SetList(int index, const QString &text)
{
    if (index >= 0 && index < ListCount())
        m_model->replace(index, text);
}

int ListBox::ListCount() const
{
    return int(m_model->items().size());
}

int ListBox::ListIndex() const
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ListBox::SetListIndex(int index)
{
    if (index < 0 || index >= ListCount()) {
        selectionModel()->clearSelection();
        return;
    }
    const QModelIndex item = m_model->index(index);
    selectionModel()->setCurrentIndex(item, QItemSelectionModel::ClearAndSelect);
    scrollTo(item);
}

void ListBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The press before has already made any selection change; a double
    // click counts wherever it lands, on an item or not.
    QListView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit DblClick();
}
