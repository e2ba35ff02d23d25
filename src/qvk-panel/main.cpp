// qvk-panel: the panel alone, in the foreground. Reads no arguments and sets no variable.
#include "panel/data_dir.h"
#include "panel/fatal.h"
#include "panel/panel.h"

int main() {
    qvk::run_or_fatal([] { qvk::run_panel(qvk::choose_data_dir()); });
}
