// An unsorted list box indexed from 0. Click() follows every change of the
// selection, by mouse or keyboard; DblClick() follows a double click
// anywhere in the list, after the Click() of a selection it made.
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

    void Clear();
    void AddItem(const QString &text);

    // `count` items whose texts are read only when first needed, a block
    // of rows at a time, through reader(first, count).
    using ItemReader = std::function<QStringList(int first, int count)>;
    void SetItemsReadOnDemand(int count, ItemReader reader);

    void RemoveItem(int index);
    QString List(int index) const;
    void SetList(int index, const QString &text);
    int ListCount() const;
    int ListIndex() const; // -1 when nothing is selected
    void SetListIndex(int index);

signals:
    void Click();
    void DblClick();

public slots:
    void reset() override;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    void acceptInputMethodText();

    ListBoxModel *m_model;
};
