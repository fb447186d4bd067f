-- The demo events calendar (UTF-8 here; run.sh stores it in the host code page,
-- windows-1251). Dates are relative to today, so the events always fall in the window of
-- the coming months.
INSERT INTO BB_LANGS (ID, SHORTNAME, ISDEL) VALUES (1, 'RU', 0), (2, 'en', 0);
INSERT INTO RB_EVENTSTYPES (ID, EVENTTYPENAME, LANG, ISDEL, SORTNUM) VALUES
  (1, 'Концерты', 'RU', 0, 1), (2, 'Шоу', 'RU', 0, 2),
  (3, 'Concerts', 'en', 0, 1), (4, 'Shows', 'en', 0, 2);
INSERT INTO BB_EVENTS (ID, LANG, ISDEL, EVENTTYPEID, TITLE, SUBTITLE, TEXT_DESCRIPTION) VALUES
  (1, 'RU', 0, 1, 'Джазовый вечер', 'Трио «Лето»', 'Живая музыка & ужин'),
  (2, 'en', 0, 3, 'Jazz night', 'The "Summer" trio', 'Live music & dinner'),
  (3, 'RU', 0, 2, 'Кулинарное шоу', 'Шеф готовит борщ', 'Дегустация'),
  (4, 'en', 0, 4, 'Cooking show', 'The chef''s borscht', 'Tasting');
INSERT INTO BB_CALENDAR (EVENTID, EVENTDATE, BEGINTIME, ENDTIME) VALUES
  (1, date('now', 'start of month', '+14 days'), '19:00:00', '23:00:00'),
  (1, date('now', 'start of month', '+1 month', '+14 days'), '19:00:00', '23:00:00'),
  (2, date('now', 'start of month', '+14 days'), '19:00:00', '23:00:00'),
  (3, date('now', 'start of month', '+2 months', '+3 days'), '12:00:00', '14:30:00'),
  (4, date('now', 'start of month', '+2 months', '+3 days'), '12:00:00', '14:30:00');
INSERT INTO BB_EVENTSIMAGES (EVENTID, FILENAME, FILENAMECRC) VALUES
  (1, 'poster_jazz.jpg', 101), (2, 'poster_jazz.jpg', 101),
  (3, 'poster_cooking.jpg', 102), (4, 'poster_cooking.jpg', 102);
INSERT INTO BB_IMAGES (FILENAME, IMAGE, FILENAMECRC) VALUES
  ('poster_jazz.jpg', readfile('demo/Images/syrniki.png'), 101),
  ('poster_cooking.jpg', readfile('demo/Images/borscht.jpg'), 102);
