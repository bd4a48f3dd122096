// ov-qt: the suite's tray icon and module manager.
#include "ov_qt/main.hpp"

int main(int argc, char** argv) {
    return ov_qt::main(argc, argv);
}
