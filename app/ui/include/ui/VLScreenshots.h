#pragma once

#include <QString>
#include <QStringList>

// Each area of the desktop program renders its windows, in each of their states, into PNG files
// in dir (offscreen, with the real widgets). Each returns the files it wrote. Used by
// scripts/screenshots through the vorlen-screenshots program.
QStringList vlRenderStatusScreenshots(const QString& dir);     // tray images, main menu, mass deletion
QStringList vlRenderLoginScreenshots(const QString& dir);      // login window states, account merge
QStringList vlRenderPreferenceScreenshots(const QString& dir); // preference panes, selective sync
