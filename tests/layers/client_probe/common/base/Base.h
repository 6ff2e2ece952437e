/*
 * Declares the base function whose result VelkoProbeClient returns as its own.
 */
#pragma once
int VelkoProbeBase();
