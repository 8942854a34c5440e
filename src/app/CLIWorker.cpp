// CLIWorker.cpp - the control server object
#include "CLIWorker.h"

CLIWorker::CLIWorker(QObject* parent)
    : QObject(parent)
{
    initGammaTables();
}

CLIWorker::~CLIWorker() = default;
