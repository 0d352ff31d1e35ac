// What the item controller asks of the views it feeds, so the core never links a widget: the list of
// item rows and the downloads window. The views implement these; the controller does not own them.
//
// Main thread only.
#pragma once

class RAItem;

class RAListView {
public:
    // Appends a row for `item`.
    virtual void addItemWithInfo(RAItem *item) = 0;
    // Removes the row whose identifier is `item`.
    virtual void removeListItemWithIdentifier(RAItem *item) = 0;
    virtual void deselectListItems() = 0;
    virtual void selectListItemFor(RAItem *item) = 0;
    virtual void selectListItems() = 0;
    virtual int numberOfListItems() const = 0;
    // The index of the first selected row (`fromEnd` false) or of the last one; negative when none is.
    virtual int indexOfSelectedItem(bool fromEnd) const = 0;
    // The item that the row at `index` shows, or none.
    virtual RAItem *identifierOfListItemAtIndex(int index) const = 0;
    // Scrolls the row of `item` into view (a new hand-over's row, so the user sees it arrive).
    virtual void revealListItemFor(RAItem *item) { (void)item; }

protected:
    ~RAListView() = default;
};

class RADownloadsWindow {
public:
    virtual bool isWindowVisible() const = 0;
    // Brings the window to the front without activating the application.
    virtual void orderFront() = 0;
    // Activates the application and makes the window key and frontmost.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void hideWindow() = 0;

protected:
    ~RADownloadsWindow() = default;
};
