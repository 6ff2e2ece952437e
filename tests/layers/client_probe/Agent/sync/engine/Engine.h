/*
 * Declares one probe function that takes nothing and returns an int.
 */
#pragma once
int VelkoProbeEngine();
