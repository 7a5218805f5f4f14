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
// Codes of external plug-in formats. None is ever registered in this program,
// but the load and save dispatchers keep their rows for them: a registry
// entry under one of these codes is loaded (and saved) as the built-in
// format it names.
constexpr int ftSVGPluginOld = 4118,  // SVG, the first plug-in family (from 4097)
              ftPDFPluginRead = 8196, ftSVGPlugin = 8214,  // the second family (from 8193)
              ftPDFPlugin = 8222;  // PDF through a plug-in: loaded, and offered as a save type
