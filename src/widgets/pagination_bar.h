#pragma once

#include <QList>
#include <QWidget>

#include <functional>

namespace halvex {

// The bar's entries for a 0-based `page` of `count` pages: page numbers (0-based) in
// ascending order, with kEllipsis wherever two shown numbers are more than one apart.
// Shown are the first and last pages and the pages next to the current one.
inline constexpr int kEllipsis = -1;
QList<int> paginationItems(int page, int count);

using PageCallback = std::function<void(int)>;

// "Previous", the page buttons and "Next". A tap on a number calls onPage with it (the
// current page included); "Previous" and "Next" are disabled at the ends.
QWidget* paginationBar(PageCallback onPage, int page, int count, QWidget* parent = nullptr);

// The rows stretched to full width in a vertically scrolling column, `rowGap` apart,
// with the pagination bar under it when `showBar`.
QWidget* pagedBody(const QList<QWidget*>& rows, PageCallback onPage, int page, int count, bool showBar,
                   QWidget* parent = nullptr, int rowGap = 0);

} // namespace halvex
