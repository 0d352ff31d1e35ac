// What the application controller asks of its menu-bar status item, so the core never links a widget:
// the tray icon lives in the views and draws the images the controller names.
//
// Main thread only. The controller does not own the status item.
#pragma once

#include <QString>

class RAStatusItem {
public:
    // Whether the desktop has a tray that shows the item; without one the downloads window is the way
    // into the agent.
    virtual bool isAvailable() const = 0;
    virtual void show() = 0;
    // Shows the agent image `name` ("cog", "cog1" ... "cog20").
    virtual void setImage(const QString &name) = 0;
    // The text over the item: the agent's name, and why downloads or seeding are paused when they are.
    virtual void setToolTip(const QString &) {}

protected:
    ~RAStatusItem() = default;
};
