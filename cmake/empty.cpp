// placeholder translation unit for an area without sources yet
