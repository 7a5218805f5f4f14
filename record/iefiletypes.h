// File-type codes shared by the format registry, detection, the parameters
// and the dispatchers.
#pragma once

// File types shared by the registry, detection and the parameters.
constexpr int ftNone = 0, ftTIFF = 1, ftGIF = 2, ftJPEG = 3, ftPCX = 4, ftBMP = 5, ftICO = 6,
              ftCUR = 7, ftPNG = 8, ftWMF = 9, ftEMF = 10, ftTGA = 11, ftPXM = 12, ftJP2 = 13,
              ftJ2K = 14, ftAVI = 15, ftWBMP = 16, ftPS = 17, ftPDF = 18, ftDCX = 19, ftRAW = 20,
              ftBMPRAW = 21, ftWMV = 22, ftMPEG = 23, ftPSD = 24, ftIEV = 25, ftLayers = 26,
              ftALL = 27, ftDICOM = 28, ftHDP = 29, ftSVG = 31, ftDDS = 32, ftHEIF = 33,
              ftWEBP = 34, ftWIC = 99;
