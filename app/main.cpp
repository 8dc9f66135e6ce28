#include "applicationidentity.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    ApplicationIdentity::apply();

    // Until the front ends exist, the command line knows only help and version.
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(application);
    parser.showVersion();
}
