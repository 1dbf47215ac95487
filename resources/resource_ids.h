/* Resource ids shared by the resource script and the code that loads the resources. Plain preprocessor
 * definitions only: the resource compiler reads this file too. */
#ifndef TM_RESOURCES_RESOURCE_IDS_H
#define TM_RESOURCES_RESOURCE_IDS_H

/* The property list and the scripting terminology. */
#define TM_PROPERTY_LIST_ID 16000
#define TM_TERMINOLOGY_ID 16000
#define TM_PROPERTY_LIST_TYPE "PiPL"
#define TM_TERMINOLOGY_TYPE "AETE"

/* Dialog templates: the About box by number, the main dialog by name. */
#define TM_ABOUT_DIALOG 16000
#define TM_MAIN_DIALOG "TONEMAPPING"

/* Controls of the About box. */
#define TM_ABOUT_TITLE 100
#define TM_ABOUT_TEXT_1 101
#define TM_ABOUT_TEXT_2 102
#define TM_ABOUT_TEXT_3 103

#endif
