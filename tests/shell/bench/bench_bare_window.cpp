// The reference: a bare Qt Widgets window of the application's size.

#include "bench_common.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    bench::FrameWatch watch(bench::rssSecondsFrom(argc, argv));
    QWidget window;
    window.resize(1040, 680);
    watch.watch(&window);
    window.show();
    return QApplication::exec();
}
