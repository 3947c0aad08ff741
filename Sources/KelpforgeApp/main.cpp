#include "KelpforgeApp/KelpforgeApp.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    kelpforge::applyApplicationLook();
    kelpforge::KelpforgeApp app;
    app.window().show();
    return QApplication::exec();
}
