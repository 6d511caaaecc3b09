#pragma once

class QWidget;

// Shakes a window sideways a few times (a refused input), then puts it back where it was. A shake
// that starts while one runs is dropped. Main thread only.
void vlShakeWindow(QWidget* window);
