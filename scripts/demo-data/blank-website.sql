-- The blank canvas of a new website: one home page holding only its header, body and footer.
-- The demo loads it into tests/fixtures/schema.sql to make the blank website's project.db.
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES
  ('blank-home', NULL, 1, 0, 1,
   '{"alias":{"en":"home"},"description":{"en":""},"keywords":{"en":""},"name":{"en":"Home"},"title":{"en":"Home"}}');

INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('blank-header', 'blank-home', NULL, NULL, 0, 'LayoutElement', 'header', 0,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Header","width":"100%"}'),
  ('blank-body', 'blank-home', NULL, NULL, 0, 'LayoutElement', 'body', 1,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Body","width":"100%"}'),
  ('blank-footer', 'blank-home', NULL, NULL, 0, 'LayoutElement', 'footer', 2,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Footer","width":"100%"}');

INSERT INTO `options` (`key`, `value`) VALUES
  ('__Site__', '{"content":{"anchors":[],"languages":[{"code":"en","isDefault":true}],"lastDefLang":"en","siteName":"New website"}}');
