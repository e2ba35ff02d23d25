// qvk-panel: the panel alone, in the foreground. Reads no arguments and sets no variable.
#include "panel/data_dir.h"
#include "panel/fatal.h"
#include "panel/panel.h"
#include "platform/program_code.h"

int main() {
    qvk::platform::restrict_library_search();
    qvk::run_or_fatal([] { qvk::run_panel(qvk::choose_data_dir()); });
}
